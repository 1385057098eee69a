// A document of a product over a test host, loaded from the product's default record.
#pragma once

#include <memory>
#include <string>

#include "maskeditor/MaskEditorEffect.h"
#include "maskeditor/ShapeManager.h"
#include "ArchivingHost.h"

inline std::shared_ptr<ComQuenlarFxShapeManager> loadedDocument(ArchivingHost& host, const std::string& product) {
  ComQuenlarFxProductTraits t;
  t.product = product;
  host.put(maskeditor::kRecordParam, fnd::Value(ComQuenlarFxMaskEditorIntegration::defaultRecord(t)));
  host.put(maskeditor::kCounterParam, fnd::Value(std::int64_t(1)));
  auto doc = std::make_shared<ComQuenlarFxShapeManager>(&host, nullptr);
  doc->setProductTraits(t);
  doc->checkAndLoadFromParameter();
  return doc;
}

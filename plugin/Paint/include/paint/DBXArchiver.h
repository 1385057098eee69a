// Paint documents, document files and the brush library are stored as one kind of keyed archive:
// {"version": 1, "rootNodes": dictionary of nodes}.
#pragma once

#include <memory>
#include <optional>

#include "foundation/archive.h"
#include "foundation/value.h"

class ComQuenlarFxDBXArchiver {
public:
    // None for an empty dictionary ("[nodes count] == 0") and when any object fails to encode: a
    // partial archive would overwrite the stored document with a damaged one.
    static std::shared_ptr<ComQuenlarFxDBXArchiver> archiverWithNodes(const fnd::Dictionary& nodes);
    const fnd::Data& archiveData() const { return data_; }

private:
    fnd::Data data_;
};

class ComQuenlarFxDBXUnarchiver : public fnd::KeyedUnarchiverDelegate {
public:
    // None without data ("data = nil"). Data that is not a paint archive gives version 0 and no nodes;
    // objects of classes this program does not have read as null and are logged.
    static std::shared_ptr<ComQuenlarFxDBXUnarchiver> unarchiverWithData(const fnd::Data* data);
    std::int64_t version() const { return version_; }
    const fnd::Dictionary& nodes() const { return nodes_; }

    std::string cannotDecodeObjectOfClassName(fnd::KeyedUnarchiver& unarchiver, const std::string& name,
                                              const std::vector<std::string>& classes) override;

private:
    std::int64_t version_ = 0;
    fnd::Dictionary nodes_;
};

// The archivable paint-document classes, registered once; document archives decode only these.
const fnd::ClassSet& paintDocumentClasses();
// Registers a further document class (brush effects, brushes, tracker nodes).
void registerPaintDocumentClass(const std::string& name, fnd::ClassFactory factory);

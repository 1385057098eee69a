// The library's product identity: a process-wide id, set once when the tracker object is made, and the
// table that derives the settings store's display name and the logging default from it.
#pragma once

#include <QString>

namespace Vnt {

QString defaultProductId();  // "vexacore"
// Sets the id when none is set yet or force is given; true when the id now equals id.
bool setProductId(const QString& id, bool force);
QString productId();
QString productDisplayNameWithMajorVersion();
bool loggingEnabledByDefault();

}  // namespace Vnt

// The foundation runtime. Everything is in namespace fnd.
//
//   value.h          Value (null, bool, integer, real, string, data, date, array, dictionary,
//                    object), Key (string or number dictionary keys), Date, Object (the root of
//                    archivable reference types)
//   error.h          Error (domain, code, user info), Exception, ArchiveError, Cocoa codes/keys
//   geometry.h       Point, Size, Rect and their text forms "{{x, y}, {w, h}}"
//   property_list.h  PropertyListSerialization (XML / binary via libplist), readFile,
//                    writeFileAtomically, read/writePropertyListFile
//   archive.h        ClassRegistry, FND_REGISTER_CLASS, Coder, KeyedArchiver, KeyedUnarchiver
//                    (+ delegates: unknown-class hook), Archiver / Unarchiver (non-keyed)
//   boxed_value.h    BoxedValue (archived as "NSValue"): point, size, rect, time, range, typed bytes
//   kvc.h            KeyValueCoding (valueForKey / key paths), PropertyTable<T>
//   notification.h   Notification, NotificationCenter (post, observe, post on the main queue)
//   run_loop.h       RunLoop::main(): manual test clock, delayed performs and cancellation,
//                    timers, next turn, perform on the main thread
//   undo.h           UndoManager
//   dispatch.h       DispatchQueue, OperationQueue, RecursiveLock, Lock, synchronized(),
//                    NamedLock, Condition, Atomic<T>, processorCount()
//   defaults.h       UserDefaults (persistent domains as plist files in XDG_CONFIG_HOME)
//   files.h          searchPathForDirectoriesInDomains (XDG mapping), FileManager (listing,
//                    create, move, remove, Trash), text files and encodings, path helpers
//   bundle.h         Bundle (Info.plist, resources by name and type, executable path)
//   process.h        uuidString, md5/sha1, ProcessInfo, logMessage/logf
#pragma once

#include "foundation/archive.h"
#include "foundation/boxed_value.h"
#include "foundation/bundle.h"
#include "foundation/defaults.h"
#include "foundation/dispatch.h"
#include "foundation/error.h"
#include "foundation/files.h"
#include "foundation/geometry.h"
#include "foundation/kvc.h"
#include "foundation/notification.h"
#include "foundation/process.h"
#include "foundation/property_list.h"
#include "foundation/run_loop.h"
#include "foundation/undo.h"
#include "foundation/value.h"

// Undo snapshots: an object that can be snapshotted makes its own memento and restores from it.
#pragma once

#include <boost/shared_ptr.hpp>

namespace Vnt {

class MementoBase {
public:
    virtual ~MementoBase() = default;
};

using MementoPtr = boost::shared_ptr<MementoBase>;

class MementoUndoable {
public:
    virtual void setMemento(const MementoPtr& memento) = 0;
    // Called after a restore, while restoringMemento is still true.
    virtual void mementoRestored() {}
    virtual ~MementoUndoable() = default;
    virtual MementoPtr createMemento() const = 0;

    // setMemento then mementoRestored, with restoringMemento true throughout (and put back on a throw).
    void restoreMemento(const MementoPtr& memento);
    bool isRestoringMemento() const { return restoringMemento; }

protected:
    bool restoringMemento = false;
};

}  // namespace Vnt

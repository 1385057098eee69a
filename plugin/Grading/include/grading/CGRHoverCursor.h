// The cursor a grading view or control shows while the pointer is over it: pushed once, swapped for
// another (the old one popped first), popped when cleared. Keeps the cursor stack balanced.
#pragma once

#include "appkit/NSCursor.h"

namespace cgr {

class HoverCursor {
public:
    void show(const NSCursor::Ref& cursor)
    {
        if (cursor == cursor_) return;
        if (cursor_) NSCursor::popCursor();
        cursor_ = cursor;
        if (cursor_) cursor_->push();
    }
    void clear() { show(nullptr); }
    const NSCursor::Ref& cursor() const { return cursor_; }

private:
    NSCursor::Ref cursor_;
};

}  // namespace cgr

// The curve editor's cursor for adding a point: the arrow with a plus sign at its lower right.
#include "appkit/NSBezierPath.h"
#include "appkit/NSCursor.h"
#include "appkit/NSImage.h"
#include "grading/CGRCurve.h"

std::shared_ptr<NSCursor> ComQuenlarFxCGRCurve::addCursor() {
    static const NSCursor::Ref cursor = [] {
        const NSCursor::Ref arrow = NSCursor::arrowCursor();
        const std::shared_ptr<NSImage> base = arrow->image();
        const NSSize size{20, 24};
        auto image = NSImage::imageWithSize(size);
        image->lockFocus();
        // The arrow at its own size, kept at the top left so its hot spot still points where it did.
        if (base) base->drawAtPoint({0, size.height - base->size().height}, {}, NSCompositingOperationSourceOver, 1);
        for (int pass = 0; pass < 2; ++pass) {
            auto plus = NSBezierPath::bezierPath();
            plus->moveToPoint({12, 18.5});
            plus->lineToPoint({19, 18.5});
            plus->moveToPoint({15.5, 15});
            plus->lineToPoint({15.5, 22});
            plus->setLineWidth(pass == 0 ? 3 : 1);
            plus->setLineCapStyle(pass == 0 ? NSLineCapStyleSquare : NSLineCapStyleButt);
            (pass == 0 ? NSColor::whiteColor() : NSColor::blackColor())->setStroke();
            plus->stroke();
        }
        image->unlockFocus();
        return std::make_shared<NSCursor>(image, arrow->hotSpot());
    }();
    return cursor;
}

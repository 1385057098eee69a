#include "parameters/ZR_BaseClipInfo.h"

ZR_BaseClipInfo::ZR_BaseClipInfo() : Prm::ParameterSet(QStringLiteral("Core"))
{
    registerParameters();
}

ZR_BaseClipInfo::ZR_BaseClipInfo(const ZR_BaseClipInfo& other)
    : Vnt::MementoUndoable(), Prm::ParameterSet(QStringLiteral("Core")),
      DisplayRed(other.DisplayRed), DisplayGreen(other.DisplayGreen), DisplayBlue(other.DisplayBlue),
      FrameRate(other.FrameRate), FrameWidth(other.FrameWidth), FrameHeight(other.FrameHeight),
      CropTop(other.CropTop), CropLeft(other.CropLeft), CropRight(other.CropRight), CropBottom(other.CropBottom),
      eInterlaceMode(other.eInterlaceMode), MasterTimelineClipID(other.MasterTimelineClipID),
      FirstFrameOffset(other.FirstFrameOffset), Film(other.Film), AspectRatio(other.AspectRatio),
      PixelAspectRatio(other.PixelAspectRatio), ViewOriginX(other.ViewOriginX), ViewOriginY(other.ViewOriginY),
      ViewZoom(other.ViewZoom), ProxyScale(other.ProxyScale)
{
    registerParameters();
}

ZR_BaseClipInfo::~ZR_BaseClipInfo() = default;

void ZR_BaseClipInfo::registerParameters()
{
    ClipLengthPlaceholder = new Prm::MovedParameter(QStringLiteral("ClipLength"));
    ClipModeBeforePlaceholder = new Prm::MovedParameter(QStringLiteral("ClipModeBefore"));
    ClipModeAfterPlaceholder = new Prm::MovedParameter(QStringLiteral("ClipModeAfter"));
    SplitViewsPlaceholder = new Prm::MovedParameter(QStringLiteral("SplitViews"));
    addOwned(ClipLengthPlaceholder);
    addOwned(ClipModeBeforePlaceholder);
    addOwned(ClipModeAfterPlaceholder);
    addOwned(SplitViewsPlaceholder);
    addOwnedParameter(QStringLiteral("FrameWidth"), &FrameWidth);
    addOwnedParameter(QStringLiteral("FrameHeight"), &FrameHeight);
    addOwnedParameter(QStringLiteral("CropTop"), &CropTop);
    addOwnedParameter(QStringLiteral("CropLeft"), &CropLeft);
    addOwnedParameter(QStringLiteral("CropRight"), &CropRight);
    addOwnedParameter(QStringLiteral("CropBottom"), &CropBottom);
    addOwnedParameter(QStringLiteral("eInterlaceMode"), &eInterlaceMode);
    addOwnedParameter(QStringLiteral("FrameRate"), &FrameRate);
    addOwnedParameter(QStringLiteral("MasterTimelineClipID"), &MasterTimelineClipID);
    addOwnedParameter(QStringLiteral("FirstFrameOffset"), &FirstFrameOffset);
    addOwnedParameter(QStringLiteral("FilmType"), &Film.FilmType);
    addOwnedParameter(QStringLiteral("FilmBackWidth"), &Film.FilmBackWidth);
    addOwnedParameter(QStringLiteral("FilmBackHeight"), &Film.FilmBackHeight);
    addOwnedParameter(QStringLiteral("FilmWidth1"), &Film.FilmWidth1);
    addOwnedParameter(QStringLiteral("FilmWidth2"), &Film.FilmWidth2);
    addOwnedParameter(QStringLiteral("FilmWidth3"), &Film.FilmWidth3);
    addOwnedParameter(QStringLiteral("FilmHeight1"), &Film.FilmHeight1);
    addOwnedParameter(QStringLiteral("FilmHeight2"), &Film.FilmHeight2);
    addOwnedParameter(QStringLiteral("FilmHeight3"), &Film.FilmHeight3);
    addOwnedParameter(QStringLiteral("Anamorphic"), &Film.Anamorphic);
    addOwnedParameter(QStringLiteral("AspectRatio"), &AspectRatio);
    addOwnedParameter(QStringLiteral("PixelAspectRatio"), &PixelAspectRatio);
    addOwnedParameter(QStringLiteral("ProxyScale"), &ProxyScale);
    addOwnedParameter(QStringLiteral("DisplayRed"), &DisplayRed);
    addOwnedParameter(QStringLiteral("DisplayGreen"), &DisplayGreen);
    addOwnedParameter(QStringLiteral("DisplayBlue"), &DisplayBlue);
    addOwnedParameter(QStringLiteral("ViewOriginX"), &ViewOriginX);
    addOwnedParameter(QStringLiteral("ViewOriginY"), &ViewOriginY);
    addOwnedParameter(QStringLiteral("ViewZoom"), &ViewZoom);
}

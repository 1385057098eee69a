// The description of one clip as the parameter set "Core": frame size, crop, interlacing, frame rate,
// timeline identity, film back, aspect ratios, proxy scale, display colour and view. Each value is a
// plain member; each parameter is bound to its member, so direct changes show in the next write or
// snapshot. Four retired names are held by placeholders so that old text still reads.
//
// Reading is strict: a line whose value is not a number of the member's type within its range (not a
// number, an infinity, a value that would wrap, trailing characters, an interlace mode above
// kLastInterlaceMode or a proxy scale above kLastProxyScale) is refused: read answers false and the
// member keeps its value.
#pragma once

#include <utility>

#include "parameters/ParameterSet.h"

class ZR_BaseClipInfo : public Prm::ParameterSet {
public:
    struct FilmInfo {
        QString FilmType;
        double FilmBackWidth = 0.0;
        double FilmBackHeight = 0.0;
        unsigned int FilmWidth1 = 0, FilmWidth2 = 0, FilmWidth3 = 0;
        unsigned int FilmHeight1 = 0, FilmHeight2 = 0, FilmHeight3 = 0;
        bool Anamorphic = false;
    };

    // A description with every value zero (empty film type): the first description of a clip, which
    // its owner then fills in.
    ZR_BaseClipInfo();
    ZR_BaseClipInfo(const ZR_BaseClipInfo& other);
    ZR_BaseClipInfo& operator=(const ZR_BaseClipInfo&) = delete;
    ~ZR_BaseClipInfo() override;

    // The largest interlace mode (progressive, upper field first, lower field first) and proxy scale
    // (full, half, quarter, and 3, the default of an evaluation context) a description may hold.
    static constexpr int kLastInterlaceMode = 2;
    static constexpr int kLastProxyScale = 3;

    std::pair<int, int> frameSize() const { return {FrameWidth, FrameHeight}; }

    Prm::MovedParameter* ClipLengthPlaceholder = nullptr;
    Prm::MovedParameter* ClipModeBeforePlaceholder = nullptr;
    Prm::MovedParameter* ClipModeAfterPlaceholder = nullptr;
    Prm::MovedParameter* SplitViewsPlaceholder = nullptr;
    unsigned char DisplayRed = 0, DisplayGreen = 0, DisplayBlue = 0;
    float FrameRate = 0.0f;
    int FrameWidth = 0, FrameHeight = 0;
    unsigned int CropTop = 0, CropLeft = 0, CropRight = 0, CropBottom = 0;
    ZR_INTERLACE_MODE eInterlaceMode = ZR_INTERLACE_MODE(0);
    unsigned int MasterTimelineClipID = 0;
    int FirstFrameOffset = 0;
    FilmInfo Film;
    double AspectRatio = 0.0, PixelAspectRatio = 0.0;
    float ViewOriginX = 0.0f, ViewOriginY = 0.0f;
    float ViewZoom = 0.0f;
    Prm::ProxyScale::Enum ProxyScale = Prm::ProxyScale::Enum(0);

private:
    void registerParameters();
    template <typename T>
    void addChecked(const QString& name, T* storage);
};

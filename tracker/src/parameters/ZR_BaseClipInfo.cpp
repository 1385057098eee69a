/*
 * Binds the plain members of a clip description to named parameters and checks the text of a line
 * before it reaches a member. A line handed to the set goes to a CheckedParameter, which cuts out
 * the value text, parses it into a temporary through readChecked and stores it only on success.
 * The member's C++ type selects the parser and the range. Both constructors end in
 * registerParameters, which must run once per object, after the members are initialised.
 */
#include "parameters/ZR_BaseClipInfo.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>

namespace {

// Strict reading of a stored clip description: a value is taken only when its whole text (less
// surrounding white space) is a number of the member's type inside the member's range; anything else
// (not-a-number, an infinity, a value that would wrap, trailing characters, an enumeration value
// outside its range) is refused, the line is not taken and the member keeps its value.

// An integer in the stream's base detection (0x.. hexadecimal, 0b.. binary, 0.. octal, else
// decimal) with an optional sign, within [lo, hi].
bool readInteger(const QString& text, long long lo, long long hi, long long* out)
{
    const QString t = text.trimmed();
    int i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == QLatin1Char('-') || t[i] == QLatin1Char('+'))) negative = t[i++] == QLatin1Char('-');
    int base = 10;
    // A zero selects another base only when something follows it: "0" stays decimal, "017" is
    // octal 15 and "0x1F" is 31. "09" is refused, as 9 is no octal digit.
    if (i + 1 < t.size() && t[i] == QLatin1Char('0')) {
        const QChar p = t[i + 1].toLower();
        base = p == QLatin1Char('x') ? 16 : p == QLatin1Char('b') ? 2 : 8;
        i += base == 8 ? 1 : 2;
    }
    // Nothing is left after a lone sign or a bare "0x", and neither counts as zero.
    if (i >= t.size()) return false;
    // The largest magnitude the sign allows.
    const uint64_t limit = negative ? (lo < 0 ? uint64_t(-lo) : 0) : (hi < 0 ? 0 : uint64_t(hi));
    uint64_t v = 0;
    for (; i < t.size(); ++i) {
        const char16_t c = t[i].toLower().unicode();
        // Any other character maps to base itself, so the next test refuses it; this is also what
        // stops trailing characters and a decimal "1a".
        const int d = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'a' && c <= u'f' ? 10 + (c - u'a') : base;
        if (d >= base) return false;
        // Tests before multiplying, so v can't pass the limit or wrap. With limit 255, "255"
        // reaches v = 25, d = 5 and (255 - 5) / 10 = 25, which passes; "256" gives (255 - 6) / 10
        // = 24, and 25 is refused. Testing d first keeps the subtraction from going below zero.
        if (uint64_t(d) > limit || v > (limit - uint64_t(d)) / uint64_t(base)) return false;
        v = v * uint64_t(base) + uint64_t(d);
    }
    *out = negative ? -(long long)v : (long long)v;
    return true;
}

// A finite real number whose magnitude fits the type.
bool readReal(const QString& text, double largest, double* out)
{
    bool ok = false;
    const double v = text.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(v) || std::fabs(v) > largest) return false;
    *out = v;
    return true;
}

// Picks parser and range from T at compile time. The value travels as long long, wide enough for
// both INT_MIN and UINT_MAX, and is narrowed only after the range check. On failure *out is left
// untouched.
template <typename T>
bool readChecked(const QString& text, T* out)
{
    long long v = 0;
    double r = 0;
    bool ok = false;
    if constexpr (std::is_same_v<T, int>) {
        ok = readInteger(text, INT_MIN, INT_MAX, &v);
    } else if constexpr (std::is_same_v<T, unsigned int>) {
        // With a lower bound of 0 a minus sign leaves a limit of 0, so "-0" is taken as 0 and "-1"
        // is refused.
        ok = readInteger(text, 0, UINT_MAX, &v);
    } else if constexpr (std::is_same_v<T, unsigned char>) {
        ok = readInteger(text, 0, UCHAR_MAX, &v);
    } else if constexpr (std::is_same_v<T, bool>) {
        ok = readInteger(text, INT_MIN, INT_MAX, &v);
        // Any non-zero int counts as true, so "2" and "-1" both set the flag.
        if (ok) *out = v != 0;
        return ok;
    } else if constexpr (std::is_same_v<T, ZR_INTERLACE_MODE>) {
        ok = readInteger(text, 0, ZR_BaseClipInfo::kLastInterlaceMode, &v);
    } else if constexpr (std::is_same_v<T, Prm::ProxyScale::Enum>) {
        ok = readInteger(text, 0, ZR_BaseClipInfo::kLastProxyScale, &v);
    } else if constexpr (std::is_same_v<T, float>) {
        // The bound matters for the cast below: 1e39 is a finite double but beyond FLT_MAX.
        if (!readReal(text, FLT_MAX, &r)) return false;
        *out = float(r);
        return true;
    } else {
        // A member of a type not listed above stops the build here instead of being read as a
        // double.
        static_assert(std::is_same_v<T, double>);
        if (!readReal(text, DBL_MAX, &r)) return false;
        *out = r;
        return true;
    }
    if (ok) *out = T(v);
    return ok;
}

// A bound parameter of the description that reads its value strictly.
template <typename T>
class CheckedParameter final : public Prm::VirtualParameter<T> {
public:
    using Prm::VirtualParameter<T>::VirtualParameter;
    // Replaces the inherited read, which would store 0 for text that does not parse. Returning
    // false for a bad value looks to tryList like a line of another name, so the search goes on
    // and the set refuses the line if no other member takes it.
    bool read(const QString& line, const Prm::ProjectFileVersion& version) override
    {
        if constexpr (std::is_same_v<T, QString>) {
            // Text has no range to check, so the inherited reading is used.
            return Prm::VirtualParameter<T>::read(line, version);
        } else {
            QString text;
            if (!Prm::detail::takeValueLine(line, this->m_name, text)) return false;
            T value{};
            if (!readChecked(text, &value)) return false;
            // Goes through setValue rather than writing the storage directly, so that valueChanged
            // is emitted; a refused line emits nothing.
            this->setValue(value);
            return true;
        }
    }
};

}  // namespace

ZR_BaseClipInfo::ZR_BaseClipInfo() : Prm::ParameterSet(QStringLiteral("Core"))
{
    registerParameters();
}

// The base is built afresh as "Core" and not copied, because its parameters point into the other
// object. Name, title, prefix and placeholder targets are therefore not taken over. A new member
// has to be added to this list as well as to registerParameters, or copies silently start with its
// default.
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

// The set takes ownership of the new parameter and deletes it in its destructor; storage must be a
// member of this object.
template <typename T>
void ZR_BaseClipInfo::addChecked(const QString& name, T* storage)
{
    addOwned(new CheckedParameter<T>(name, storage));
}

// The order here is the order in which write emits the lines. The strings are the names in stored
// text, so after renaming one, lines with the old name are no longer taken unless a placeholder
// holds it.
void ZR_BaseClipInfo::registerParameters()
{
    // The set owns the placeholders; the public pointers only let an owner reach them, for
    // instance to set a target.
    ClipLengthPlaceholder = new Prm::MovedParameter(QStringLiteral("ClipLength"));
    ClipModeBeforePlaceholder = new Prm::MovedParameter(QStringLiteral("ClipModeBefore"));
    ClipModeAfterPlaceholder = new Prm::MovedParameter(QStringLiteral("ClipModeAfter"));
    SplitViewsPlaceholder = new Prm::MovedParameter(QStringLiteral("SplitViews"));
    addOwned(ClipLengthPlaceholder);
    addOwned(ClipModeBeforePlaceholder);
    addOwned(ClipModeAfterPlaceholder);
    addOwned(SplitViewsPlaceholder);
    addChecked(QStringLiteral("FrameWidth"), &FrameWidth);
    addChecked(QStringLiteral("FrameHeight"), &FrameHeight);
    addChecked(QStringLiteral("CropTop"), &CropTop);
    addChecked(QStringLiteral("CropLeft"), &CropLeft);
    addChecked(QStringLiteral("CropRight"), &CropRight);
    addChecked(QStringLiteral("CropBottom"), &CropBottom);
    // The pointer's type brings the enumeration check with it: 3 is refused here, though an int
    // member would take it.
    addChecked(QStringLiteral("eInterlaceMode"), &eInterlaceMode);
    addChecked(QStringLiteral("FrameRate"), &FrameRate);
    addChecked(QStringLiteral("MasterTimelineClipID"), &MasterTimelineClipID);
    addChecked(QStringLiteral("FirstFrameOffset"), &FirstFrameOffset);
    // The fields of Film are registered directly in the set, so their lines have no extra level
    // for Film.
    addChecked(QStringLiteral("FilmType"), &Film.FilmType);
    addChecked(QStringLiteral("FilmBackWidth"), &Film.FilmBackWidth);
    addChecked(QStringLiteral("FilmBackHeight"), &Film.FilmBackHeight);
    addChecked(QStringLiteral("FilmWidth1"), &Film.FilmWidth1);
    addChecked(QStringLiteral("FilmWidth2"), &Film.FilmWidth2);
    addChecked(QStringLiteral("FilmWidth3"), &Film.FilmWidth3);
    addChecked(QStringLiteral("FilmHeight1"), &Film.FilmHeight1);
    addChecked(QStringLiteral("FilmHeight2"), &Film.FilmHeight2);
    addChecked(QStringLiteral("FilmHeight3"), &Film.FilmHeight3);
    addChecked(QStringLiteral("Anamorphic"), &Film.Anamorphic);
    addChecked(QStringLiteral("AspectRatio"), &AspectRatio);
    addChecked(QStringLiteral("PixelAspectRatio"), &PixelAspectRatio);
    addChecked(QStringLiteral("ProxyScale"), &ProxyScale);
    // Each colour component is read as a number from 0 to 255; 256 is refused instead of wrapping
    // to 0.
    addChecked(QStringLiteral("DisplayRed"), &DisplayRed);
    addChecked(QStringLiteral("DisplayGreen"), &DisplayGreen);
    addChecked(QStringLiteral("DisplayBlue"), &DisplayBlue);
    addChecked(QStringLiteral("ViewOriginX"), &ViewOriginX);
    addChecked(QStringLiteral("ViewOriginY"), &ViewOriginY);
    addChecked(QStringLiteral("ViewZoom"), &ViewZoom);
}

/*
 * Supports parameters kept as text lines of the form name.field=value: it matches a line to a
 * name, turns values into text and parses them back. The formatValue and parseValue
 * specialisations work in pairs, so a change to the text of one must be matched in the other.
 * MovedParameter uses the same name matching to pass lines under an old name to its target. Undo
 * restoring and the ordering of contexts are also here.
 */
#include "parameters/Parameter.h"

#include <QDebug>

namespace {
// Registered when the library is loaded.
const int g_contextTypeId = qRegisterMetaType<Prm::Context>("Prm::Context");
}  // namespace

// The old flag is saved rather than assumed false, so a restore nested inside another leaves it
// true for the outer one.
void Vnt::MementoUndoable::restoreMemento(const MementoPtr& memento)
{
    const bool saved = restoringMemento;
    restoringMemento = true;
    try {
        // The temporary copy keeps the memento alive during the call, even if setMemento causes
        // the caller's pointer to be reset.
        setMemento(MementoPtr(memento));
        mementoRestored();
    } catch (...) {
        restoringMemento = saved;
        throw;
    }
    restoringMemento = saved;
}

QTextStream& operator<<(QTextStream& stream, ZR_INTERLACE_MODE mode)
{
    return stream << int(mode);
}

// The integer is cast without a range check, and text that is no number gives 0.
QTextStream& operator>>(QTextStream& stream, ZR_INTERLACE_MODE& mode)
{
    int v = 0;
    stream >> v;
    mode = ZR_INTERLACE_MODE(v);
    return stream;
}

QTextStream& operator<<(QTextStream& stream, Prm::ProxyScale::Enum scale)
{
    return stream << int(scale);
}

QTextStream& operator>>(QTextStream& stream, Prm::ProxyScale::Enum& scale)
{
    int v = 0;
    stream >> v;
    scale = Prm::ProxyScale::Enum(v);
    return stream;
}

namespace Prm {

// Compares time, then view, then scale, so time 5, view 2 sorts before time 6, view 0. These are
// the same fields as in operator==; keep the two in step.
bool operator<(const Context& a, const Context& b)
{
    if (a.time != b.time) return a.time < b.time;
    if (a.view != b.view) return a.view < b.view;
    return int(a.proxyScale) < int(b.proxyScale);
}

bool operator==(const Context& a, const Context& b)
{
    return a.time == b.time && a.view == b.view && a.proxyScale == b.proxyScale;
}

BasicParameter::BasicParameter() : QObject(nullptr) {}

BasicParameter::~BasicParameter() = default;

QVariant BasicParameter::toVariantNoThrow() const
{
    try {
        return toVariant();
    } catch (...) {
        return QVariant();
    }
}

void BasicParameter::fromVariantNoThrow(const QVariant& value)
{
    try {
        fromVariant(value);
    } catch (...) {
    }
}

void BasicParameter::writeIfStreamed(QTextStream& stream, const QString& prefix, bool qualified) const
{
    if (streamed) write(stream, prefix, qualified);
}

namespace detail {

// A line "name.<field>..." of the parameter called name.
static bool isFieldOf(const QString& line, const QString& name)
{
    // The dot must follow the name directly, so gain does not claim gainMax.value=1.
    return line.startsWith(name) && line.size() > name.size() && line.at(name.size()) == QLatin1Char('.');
}

// For the name gain, the line gain.value=2.5 yields 2.5. Only the first equals sign splits the
// line; with none, the line is still taken and valueText is null.
bool takeValueLine(const QString& line, const QString& name, QString& valueText)
{
    if (!isFieldOf(line, name)) return false;
    if (!line.midRef(name.size() + 1).startsWith(QLatin1String("value"), Qt::CaseInsensitive)) return false;
    const int eq = line.indexOf(QLatin1Char('='));
    valueText = eq < 0 ? QString() : line.mid(eq + 1);
    return true;
}

// The shortest text in the stream's smart notation, from 6 up to `last` digits, that reads back as
// the same number.
template <typename T>
static QString shortestReal(T value, int last)
{
    QString text;
    // For the double 0.1 six digits suffice, while 0.1 + 0.2 needs all 17 to give
    // 0.30000000000000004. A NaN never equals itself, so it keeps the text of the last precision.
    for (int precision = 6; precision <= last; ++precision) {
        text.clear();
        QTextStream s(&text);
        s.setRealNumberPrecision(precision);
        s << value;
        s.flush();
        QString copy = text;
        QTextStream back(&copy);
        T read = 0;
        back >> read;
        if (read == value) break;
    }
    return text;
}

QString writeReal(double value, bool singlePrecision)
{
    // Narrowed first so the read-back test is made in float; 0.1f held as a double would need many
    // more digits.
    return singlePrecision ? shortestReal(float(value), 9) : shortestReal(value, 17);
}

// Keeps a value on one line. The backslash is escaped too, or a literal backslash followed by n
// would come back as a line break.
QString escapeText(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        if (c == QLatin1Char('\\'))
            out += QLatin1String("\\\\");
        else if (c == QLatin1Char('\n'))
            out += QLatin1String("\\n");
        else if (c == QLatin1Char('\r'))
            out += QLatin1String("\\r");
        else
            out += c;
    }
    return out;
}

QString unescapeText(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // An escape is consumed as a pair, so an escaped backslash followed by n stays a backslash
        // and an n. Unknown escapes and a lone final backslash pass through unchanged.
        if (c == QLatin1Char('\\') && i + 1 < text.size()) {
            const QChar n = text.at(i + 1);
            if (n == QLatin1Char('\\') || n == QLatin1Char('n') || n == QLatin1Char('r')) {
                out += n == QLatin1Char('n') ? QChar('\n') : n == QLatin1Char('r') ? QChar('\r') : QChar('\\');
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out;
}

// Reads a leading number and ignores what follows, so 12abc gives 12; text that does not start
// with a number gives zero.
template <typename T>
static T readNumber(const QString& text)
{
    QString copy = text;
    QTextStream s(&copy);
    T v{};
    s >> v;
    return s.status() == QTextStream::Ok ? v : T{};
}

template <>
int parseValue<int>(const QString& text)
{
    return readNumber<int>(text);
}
template <>
unsigned int parseValue<unsigned int>(const QString& text)
{
    return readNumber<unsigned int>(text);
}
template <>
ZR_INTERLACE_MODE parseValue<ZR_INTERLACE_MODE>(const QString& text)
{
    return ZR_INTERLACE_MODE(readNumber<int>(text));
}
template <>
Prm::ProxyScale::Enum parseValue<Prm::ProxyScale::Enum>(const QString& text)
{
    return Prm::ProxyScale::Enum(readNumber<int>(text));
}
template <>
float parseValue<float>(const QString& text)
{
    return readNumber<float>(text);
}
template <>
double parseValue<double>(const QString& text)
{
    return readNumber<double>(text);
}
template <>
bool parseValue<bool>(const QString& text)
{
    return readNumber<int>(text) != 0;
}
template <>
unsigned char parseValue<unsigned char>(const QString& text)
{
    // Keeps the low eight bits, so 300 becomes 44.
    return static_cast<unsigned char>(readNumber<unsigned int>(text) & 0xFFu);
}
template <>
QString parseValue<QString>(const QString& text)
{
    QString t = text;
    // Strips one outer pair only, since formatValue writes inner quotes unescaped; the size test
    // stops a lone quote from counting as both ends.
    if (t.size() >= 2 && t.startsWith(QLatin1Char('"')) && t.endsWith(QLatin1Char('"'))) t = t.mid(1, t.size() - 2);
    return unescapeText(t);
}

template <>
QString formatValue<int>(const int& v)
{
    return QString::number(v);
}
template <>
QString formatValue<unsigned int>(const unsigned int& v)
{
    return QString::number(v);
}
template <>
QString formatValue<ZR_INTERLACE_MODE>(const ZR_INTERLACE_MODE& v)
{
    return QString::number(int(v));
}
template <>
QString formatValue<Prm::ProxyScale::Enum>(const Prm::ProxyScale::Enum& v)
{
    return QString::number(int(v));
}
template <>
QString formatValue<float>(const float& v)
{
    return writeReal(v, true);
}
template <>
QString formatValue<double>(const double& v)
{
    return writeReal(v, false);
}
template <>
QString formatValue<bool>(const bool& v)
{
    return v ? QStringLiteral("1") : QStringLiteral("0");
}
template <>
QString formatValue<unsigned char>(const unsigned char& v)
{
    return QString::number(unsigned(v));
}
template <>
QString formatValue<QString>(const QString& v)
{
    return QLatin1Char('"') + escapeText(v) + QLatin1Char('"');
}

}  // namespace detail

MovedParameter::MovedParameter(QString oldName)
    : m_name(std::move(oldName)),
      m_readFunction([](BasicParameter* p, const QString& line, const ProjectFileVersion& v) { return p->read(line, v); })
{
}

MovedParameter::~MovedParameter()
{
    // Lines are accepted even without a target, so a value that still has none at the end is
    // reported here.
    if (!target && !m_streamedText.isEmpty())
        qWarning() << "MovedParameter[" << m_name << "]: streamed in" << m_streamedText
                   << "but never given target parameter";
}

// Writes nothing yet reports success, so no line under the old name is written.
bool MovedParameter::write(QTextStream&, const QString&, bool) const
{
    return true;
}

// With old name blur and target gain, blur.value=3 is passed on as gain.value=3. Version and text
// are stored before the target check, and without a target the line still counts as read.
bool MovedParameter::read(const QString& line, const ProjectFileVersion& version)
{
    if (!detail::isFieldOf(line, m_name)) return false;
    m_version = version;
    m_streamedText = line.mid(m_name.size() + 1);
    if (!target) return true;
    return m_readFunction(target, target->name() + QLatin1Char('.') + m_streamedText, m_version);
}

QVariant MovedParameter::toVariant() const
{
    return target ? target->toVariant() : QVariant();
}

void MovedParameter::fromVariant(const QVariant& value)
{
    if (target) target->fromVariant(value);
}

QString MovedParameter::extraText() const
{
    return target ? target->extraText() : QString();
}

}  // namespace Prm

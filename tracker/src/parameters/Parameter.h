// Named, typed parameters: each holds or reaches one value, writes it as one line of text and takes it
// back from such a line, converts it to and from QVariant, announces changes through valueChanged and
// can be snapshotted for undo.
//
// A parameter line is <prefix><name>.value=<text>. Integers read with base detection (0x.., 0b.., 0..),
// a text that does not parse reads as 0. Real numbers are written with as many digits as it takes to
// read back the same value. Text values are written between double quotes, with backslash, newline
// and carriage return escaped as \\, \n and \r so that a value can never break its line.
#pragma once

#include <functional>
#include <stdexcept>
#include <typeinfo>

#include <QMetaType>
#include <QObject>
#include <QString>
#include <QTextStream>
#include <QVariant>

#include "parameters/Memento.h"

enum ZR_INTERLACE_MODE : int {};

namespace Prm {
namespace ProxyScale {
enum Enum : int {};
}  // namespace ProxyScale
}  // namespace Prm

Q_DECLARE_METATYPE(ZR_INTERLACE_MODE)
Q_DECLARE_METATYPE(Prm::ProxyScale::Enum)

QTextStream& operator<<(QTextStream& stream, ZR_INTERLACE_MODE mode);
QTextStream& operator>>(QTextStream& stream, ZR_INTERLACE_MODE& mode);
QTextStream& operator<<(QTextStream& stream, Prm::ProxyScale::Enum scale);
QTextStream& operator>>(QTextStream& stream, Prm::ProxyScale::Enum& scale);

namespace Prm {

struct ProjectFileVersion {
    int number = 0;
    QString texts[4];
};

struct Context {
    double time = 0.0;
    int view = 0;
    ProxyScale::Enum proxyScale = ProxyScale::Enum(3);
    using cref = const Context&;
};
// Sorted-key order: time, view, proxy scale.
bool operator<(const Context& a, const Context& b);
bool operator==(const Context& a, const Context& b);

class BasicParameter : public QObject, public virtual Vnt::MementoUndoable {
    Q_OBJECT
public:
    BasicParameter();
    ~BasicParameter() override;

    virtual bool write(QTextStream& stream, const QString& prefix, bool qualified) const = 0;
    virtual bool read(const QString& line, const ProjectFileVersion& version) = 0;
    virtual const QString& name() const = 0;
    virtual QVariant toVariant() const = 0;
    virtual void fromVariant(const QVariant& value) = 0;
    virtual QVariant toVariantNoThrow() const;
    virtual void fromVariantNoThrow(const QVariant& value);
    virtual bool reservedFlagA() const { return false; }
    virtual bool reservedFlagB() const { return false; }
    virtual QString extraText() const { return QString(); }
    virtual void reservedHook() {}

    void writeIfStreamed(QTextStream& stream, const QString& prefix, bool qualified) const;

    bool streamed = true;

signals:
    void valueChanged();
};

using ParameterWithoutType = BasicParameter;

namespace detail {
// The line is this parameter's: it starts with name + "." and what follows starts with "value".
// Returns the value text (after the first '='), or a null string when the line is not taken.
bool takeValueLine(const QString& line, const QString& name, QString& valueText);
QString writeReal(double value, bool singlePrecision);
QString escapeText(const QString& text);
QString unescapeText(const QString& text);
template <typename T>
T parseValue(const QString& text);
template <typename T>
QString formatValue(const T& value);
int typeIdOf(int kind);
}  // namespace detail

template <typename T>
class StaticParameter : public BasicParameter {
public:
    struct MementoImpl : Vnt::MementoBase {
        MementoImpl(QString n, T v) : name(std::move(n)), value(v) {}
        QString name;
        T value;
    };

    explicit StaticParameter(QString name) : m_name(std::move(name)) {}

    bool write(QTextStream& stream, const QString& prefix, bool qualified) const override
    {
        stream << prefix;
        if (qualified) stream << m_name << '.';
        stream << "value=" << detail::formatValue<T>(value()) << '\n';
        stream.flush();
        return true;
    }

    bool read(const QString& line, const ProjectFileVersion&) override
    {
        QString text;
        if (!detail::takeValueLine(line, m_name, text)) return false;
        setValue(detail::parseValue<T>(text));
        return true;
    }

    const QString& name() const override { return m_name; }
    QVariant toVariant() const override { return QVariant::fromValue<T>(value()); }
    void fromVariant(const QVariant& v) override;

    virtual void storeValue(const T& v) = 0;
    virtual void setValue(const T& v)
    {
        storeValue(v);
        emit valueChanged();
    }
    virtual T value() const = 0;

    Vnt::MementoPtr createMemento() const override { return Vnt::MementoPtr(new MementoImpl(m_name, value())); }
    void setMemento(const Vnt::MementoPtr& memento) override
    {
        auto* m = dynamic_cast<const MementoImpl*>(memento.get());
        if (!m) throw std::bad_cast();
        m_name = m->name;
        setValue(m->value);
    }

protected:
    QString m_name;
};

template <typename T>
void StaticParameter<T>::fromVariant(const QVariant& v)
{
    const int id = qMetaTypeId<T>();
    if (v.userType() == id) {
        setValue(v.value<T>());
    } else if constexpr (std::is_enum_v<T>) {
        bool ok = false;
        const int i = v.toInt(&ok);
        setValue(T(ok ? i : 0));
    } else {
        QVariant c = v;
        setValue(c.convert(id) ? c.value<T>() : T());
    }
}

// A parameter bound to storage that lives in its owner, which must outlive it.
template <typename T>
class VirtualParameter : public StaticParameter<T> {
public:
    VirtualParameter(QString name, T* storage) : StaticParameter<T>(std::move(name)), m_storage(storage) {}
    void storeValue(const T& v) override { *m_storage = v; }
    T value() const override { return *m_storage; }

private:
    T* m_storage;
};

// Placeholder for a parameter that no longer exists under its old name: it takes lines of the old
// name, writes nothing and hands what it takes to its target when it has one.
class MovedParameter : public BasicParameter {
    Q_OBJECT
public:
    explicit MovedParameter(QString oldName);
    ~MovedParameter() override;

    bool write(QTextStream& stream, const QString& prefix, bool qualified) const override;
    bool read(const QString& line, const ProjectFileVersion& version) override;
    const QString& name() const override { return m_name; }
    QVariant toVariant() const override;
    void fromVariant(const QVariant& value) override;
    QString extraText() const override;
    Vnt::MementoPtr createMemento() const override { return Vnt::MementoPtr(); }
    void setMemento(const Vnt::MementoPtr&) override {}

    BasicParameter* target = nullptr;  // set by the owner
    const QString& streamedText() const { return m_streamedText; }

private:
    QString m_name;
    QString m_streamedText;
    ProjectFileVersion m_version;
    std::function<bool(BasicParameter*, const QString&, const ProjectFileVersion&)> m_readFunction;
};

}  // namespace Prm

Q_DECLARE_METATYPE(Prm::Context)

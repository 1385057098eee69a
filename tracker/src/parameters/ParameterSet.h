// A named collection of parameters and nested sets, written as a block of text lines and read back one
// line at a time by handing each line to the member that takes it; one combined snapshot for undo.
//
// Each line a set writes carries its line prefix: the writer's prefix, then the set's own prefix and
// "." (when the set has one). The name line is <line prefix>name="<name>".
#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QTextStream>

#include <boost/shared_ptr.hpp>

#include "parameters/Parameter.h"

namespace Prm {

class ParameterSet : public virtual Vnt::MementoUndoable {
public:
    struct MementoImpl : Vnt::MementoBase {
        QString prefix, name, title;
        QMap<Vnt::MementoUndoable*, Vnt::MementoPtr> members;
    };

    explicit ParameterSet(const QString& name);
    ParameterSet(const ParameterSet&) = delete;
    ParameterSet& operator=(const ParameterSet&) = delete;
    ~ParameterSet() override;

    virtual void setName(const QString& text);
    virtual void setNameAndTitle(const QString& name, const QString& title);
    // Spaces, apostrophes and full stops become underscores: a prefix must not break a line's path.
    virtual void setPrefix(const QString& text);
    virtual bool write(QTextStream& stream, const QString& inPrefix, bool qualified) const;
    virtual bool read(const QString& line, const ProjectFileVersion& version);
    virtual void addParameter(const boost::shared_ptr<ParameterWithoutType>& parameter);
    // Not owned: the set never deletes it.
    virtual void addParameter(ParameterWithoutType* parameter);
    Vnt::MementoPtr createMemento() const override;
    void setMemento(const Vnt::MementoPtr& memento) override;
    virtual void setTranslatedName(const QString& text);

    template <typename T>
    VirtualParameter<T>* addOwnedParameter(const QString& name, T* storage)
    {
        auto* p = new VirtualParameter<T>(name, storage);
        m_ownedParameters.append(p);
        return p;
    }
    void addOwned(BasicParameter* parameter) { m_ownedParameters.append(parameter); }
    // Child sets are not owned.
    void addChildSet(ParameterSet* child) { m_childSets.append(child); }

    const QString& prefix() const { return m_prefix; }
    const QString& name() const { return m_name; }
    const QString& title() const { return m_title; }
    const QList<BasicParameter*>& ownedParameters() const { return m_ownedParameters; }

private:
    bool tryList(int list, const QString& line, const ProjectFileVersion& version, bool& result);

    QList<boost::shared_ptr<ParameterWithoutType>> m_addedParameters;
    QList<BasicParameter*> m_ownedParameters;
    QList<ParameterSet*> m_childSets;
    int m_lastList = 0;
    int m_lastIndex = 0;
    QString m_prefix;
    QString m_name;
    QString m_title;
};

}  // namespace Prm

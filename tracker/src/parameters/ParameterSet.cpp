/*
 * Writes a set as lines of text and finds the taker of each line on the way back. write passes a
 * growing line prefix down to the members and child sets; read expects lines without the set's own
 * prefix, because a parent strips it before handing on the rest. The list and index of the last
 * taker are kept between reads, so the next search starts there. Snapshots find their members by
 * address and so fit only the same member objects.
 */
#include "parameters/ParameterSet.h"

#include <stdexcept>
#include <typeinfo>

#include <QCoreApplication>
#include <QRegExp>

#include <boost/thread/recursive_mutex.hpp>

namespace Prm {
namespace {

// A match stores its captures in the pattern, so the shared pattern is used under its mutex.
boost::recursive_mutex g_nameLineMutex;
QRegExp& namePattern()
{
    static QRegExp pattern(QStringLiteral("^name=\"(.+)\"$"), Qt::CaseSensitive);
    return pattern;
}

// Deleter for members added by raw pointer: the shared pointer frees only its own bookkeeping, and
// the caller must keep the parameter alive while the set uses it.
void noDelete(ParameterWithoutType*) {}

}  // namespace

ParameterSet::ParameterSet(const QString& name)
{
    ParameterSet::setNameAndTitle(name, QCoreApplication::translate("Parameter", name.toUtf8().constData()));
    ParameterSet::setPrefix(name);
}

ParameterSet::~ParameterSet()
{
    for (BasicParameter* p : m_ownedParameters) delete p;
}

void ParameterSet::setName(const QString& text)
{
    m_title = text;
    m_name = text;
}

void ParameterSet::setNameAndTitle(const QString& name, const QString& title)
{
    m_name = name;
    m_title = title;
}

void ParameterSet::setPrefix(const QString& text)
{
    QString p = text;
    // A prefix "a.b" left as it is could have its lines claimed by a sibling set with the prefix
    // "a", since tryList matches prefix plus full stop. "Bob's cam.1" becomes "Bob_s_cam_1".
    for (QChar& c : p)
        if (c == QLatin1Char(' ') || c == QLatin1Char('\'') || c == QLatin1Char('.')) c = QLatin1Char('_');
    m_prefix = p;
}

bool ParameterSet::write(QTextStream& stream, const QString& inPrefix, bool qualified) const
{
    QString linePrefix = inPrefix;
    if (!m_prefix.isEmpty()) linePrefix += m_prefix + QLatin1Char('.');
    if (!m_name.isEmpty()) {
        stream << linePrefix << "name=\"" << m_name << "\"\n";
        stream.flush();
    }
    for (const auto& p : m_addedParameters) p->writeIfStreamed(stream, linePrefix, true);
    for (const BasicParameter* p : m_ownedParameters) p->writeIfStreamed(stream, linePrefix, true);
    // When not qualified, a child starts from an empty prefix and its lines carry only its own;
    // this set's parameters are written with their names either way.
    for (const ParameterSet* child : m_childSets) {
        if (qualified)
            child->write(stream, linePrefix, true);
        else
            child->write(stream, QString(), false);
    }
    return true;
}

// Searches one list (0 added, 1 owned, 2 child sets), beginning with the last taker and wrapping
// round: with n = 5 and m_lastIndex = 3 the order is 3, 4, 0, 1, 2. A return of true ends the
// search, and result then holds the answer.
bool ParameterSet::tryList(int list, const QString& line, const ProjectFileVersion& version, bool& result)
{
    const unsigned n = list == 0 ? unsigned(m_addedParameters.size())
                                 : list == 1 ? unsigned(m_ownedParameters.size()) : unsigned(m_childSets.size());
    for (unsigned k = 1; k <= n; ++k) {
        // The remainder also brings an index remembered from a longer list back into range.
        const unsigned index = (unsigned(m_lastIndex) + k - 1) % n;
        if (list == 2) {
            ParameterSet* child = m_childSets.at(int(index));
            const QString start = child->prefix() + QLatin1Char('.');
            if (!line.startsWith(start)) continue;
            m_lastIndex = int(index);
            m_lastList = 2;
            // The first child whose prefix matches decides alone: if it refuses the rest, read
            // returns false without asking further members.
            result = child->read(line.mid(start.size()), version);
            return true;
        }
        BasicParameter* p = list == 0 ? m_addedParameters.at(int(index)).get() : m_ownedParameters.at(int(index));
        if (p->read(line, version)) {
            m_lastIndex = int(index);
            m_lastList = list;
            result = true;
            return true;
        }
    }
    return false;
}

bool ParameterSet::read(const QString& line, const ProjectFileVersion& version)
{
    if (line.isEmpty()) return true;
    // Each row puts the list that last took a line in front: after a child set took one, the order
    // is 2, 0, 1.
    static const int orders[3][3] = {{0, 1, 2}, {1, 0, 2}, {2, 0, 1}};
    const int* order = orders[m_lastList >= 0 && m_lastList <= 2 ? m_lastList : 0];
    for (int i = 0; i < 3; ++i) {
        bool result = false;
        if (tryList(order[i], line, version, result)) return result;
    }
    // Held until cap(1) has been read, or a match on another thread could replace the capture in
    // between.
    boost::recursive_mutex::scoped_lock lock(g_nameLineMutex);
    if (line.startsWith(QLatin1String("name"), Qt::CaseInsensitive) && namePattern().indexIn(line) != -1) {
        setTranslatedName(namePattern().cap(1));
        return true;
    }
    return false;
}

void ParameterSet::addParameter(const boost::shared_ptr<ParameterWithoutType>& parameter)
{
    m_addedParameters.append(parameter);
}

void ParameterSet::addParameter(ParameterWithoutType* parameter)
{
    m_addedParameters.append(boost::shared_ptr<ParameterWithoutType>(parameter, noDelete));
}

Vnt::MementoPtr ParameterSet::createMemento() const
{
    auto* m = new MementoImpl;
    Vnt::MementoPtr result(m);
    m->prefix = m_prefix;
    m->name = m_name;
    m->title = m_title;
    // The key is the address of the MementoUndoable base, formed the same way in setMemento. A
    // MovedParameter gives a null memento but still gets an entry, so its lookup succeeds.
    for (const auto& p : m_addedParameters) m->members[static_cast<Vnt::MementoUndoable*>(p.get())] = p->createMemento();
    for (BasicParameter* p : m_ownedParameters) m->members[static_cast<Vnt::MementoUndoable*>(p)] = p->createMemento();
    for (ParameterSet* c : m_childSets) m->members[static_cast<Vnt::MementoUndoable*>(c)] = c->createMemento();
    return result;
}

void ParameterSet::setMemento(const Vnt::MementoPtr& memento)
{
    auto* m = dynamic_cast<const MementoImpl*>(memento.get());
    if (!m) throw std::bad_cast();
    m_name = m->name;
    m_prefix = m->prefix;
    m_title = m->title;
    auto restore = [&](Vnt::MementoUndoable* member) {
        auto it = m->members.find(member);
        // A member added after the snapshot has no entry and ends the restore with an exception;
        // an entry without a current member is ignored.
        if (it == m->members.end()) throw std::logic_error("Failed to restore object state");
        member->restoreMemento(it.value());
    };
    for (const auto& p : m_addedParameters) restore(static_cast<Vnt::MementoUndoable*>(p.get()));
    for (BasicParameter* p : m_ownedParameters) restore(static_cast<Vnt::MementoUndoable*>(p));
    for (ParameterSet* c : m_childSets) restore(static_cast<Vnt::MementoUndoable*>(c));
}

void ParameterSet::setTranslatedName(const QString& text)
{
    // With an unchanged name the title stays, so one given through setNameAndTitle survives
    // reading the set's own name line.
    if (text == m_name) return;
    m_name = text;
    m_title = QCoreApplication::translate("Parameter", text.toUtf8().constData());
}

}  // namespace Prm

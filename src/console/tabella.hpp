// The console's lists: a table model of text rows and the view that reloads it while keeping
// what the sysop selected and where the list was scrolled.
//
// Threads: the window thread only.
#pragma once

#include <QAbstractTableModel>
#include <QStringList>
#include <QTreeView>
#include <string>
#include <vector>

namespace azk::console {

class Tabella : public QAbstractTableModel {
public:
    Tabella(QStringList intestazioni, QObject* parent);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    void metti(std::vector<QStringList> righe);
    // Takes `righe` in place when they are the same rows (same count, same first column), telling
    // the view only of the rows whose text changed; false, with nothing changed, otherwise.
    bool aggiorna(std::vector<QStringList>& righe);
    const std::vector<QStringList>& righe() const { return righe_; }
    void togli(int riga);

private:
    QStringList intestazioni_;
    std::vector<QStringList> righe_;
};

// One row of texts as the list holds it.
QStringList riga_qt(const std::vector<std::string>& testi);

// Rows of a list with their fingerprint, both made where the rows are read (off the window thread),
// so that a reload that finds the same rows costs the window thread nothing.
struct Righe {
    std::vector<QStringList> righe;
    size_t impronta = 0;
};
Righe con_impronta(std::vector<QStringList> righe);

// A list with columns; rows are known by the text of their first column (callsign, number).
class Elenco : public QTreeView {
public:
    // `larghezze` in pixels, one per heading; `altezza` in rows.
    Elenco(const QStringList& intestazioni, const std::vector<int>& larghezze, int altezza, QWidget* parent);

    Tabella* tabella() const { return tabella_; }
    // Reloads the rows. Unless forced, a list with a selected row is left alone. The scroll
    // position (as a fraction of the content) and the selected rows that still exist are kept;
    // the same rows with new texts are changed in place, the view laid out again only when rows
    // came or went. True when it reloaded.
    bool ricarica(std::vector<QStringList> righe, bool force);
    bool ricarica(Righe righe, bool force);
    // The fingerprint of the rows shown, as `con_impronta` makes it; 0 before the first reload.
    size_t impronta() const { return impronta_; }
    // Whether the periodic reload leaves the list alone: a row is selected.
    bool occupato() const;
    // The first column of the first selected row, empty when none is selected.
    QString scelto() const;
    int riga_scelta() const;

private:
    Tabella* tabella_;
    size_t impronta_ = 0;
};

}  // namespace azk::console

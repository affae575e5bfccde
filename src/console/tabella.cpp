/*
 * Holds rows of text in a table model and refreshes them in a tree view with as little disturbance
 * as possible. A reload tries the cheapest way first: an equal fingerprint changes nothing, equal
 * first columns lead to an update in place, and anything else resets the model. Only the reset
 * loses selection and scroll position, so only that path saves and restores them. The first column
 * therefore has to identify a row.
 */
#include "console/tabella.hpp"

#include <QHeaderView>
#include <QScrollBar>
#include <QSet>

namespace azk::console {

Tabella::Tabella(QStringList intestazioni, QObject* parent)
    : QAbstractTableModel(parent), intestazioni_(std::move(intestazioni)) {}

int Tabella::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(righe_.size());
}

int Tabella::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : intestazioni_.size(); }

QVariant Tabella::data(const QModelIndex& index, int role) const {
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= rowCount()) return {};
    const auto& r = righe_[index.row()];
    // A row shorter than the headings shows empty cells in the columns it lacks.
    return index.column() < r.size() ? r[index.column()] : QString();
}

QVariant Tabella::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal || section >= intestazioni_.size()) return {};
    return intestazioni_[section];
}

void Tabella::metti(std::vector<QStringList> righe) {
    beginResetModel();
    righe_ = std::move(righe);
    endResetModel();
}

// The first pass compares all keys before the second moves any text, so after false the caller
// still has its rows intact and can hand them to `metti`.
bool Tabella::aggiorna(std::vector<QStringList>& righe) {
    if (righe.size() != righe_.size()) return false;
    auto chiave = [](const QStringList& r) { return r.isEmpty() ? QString() : r.front(); };
    for (size_t i = 0; i < righe.size(); ++i)
        if (chiave(righe[i]) != chiave(righe_[i])) return false;
    int prima = -1, ultima = -1;
    for (size_t i = 0; i < righe.size(); ++i) {
        if (righe[i] == righe_[i]) continue;
        righe_[i] = std::move(righe[i]);
        if (prima < 0) prima = static_cast<int>(i);
        ultima = static_cast<int>(i);
    }
    // One signal covers the span from the first to the last changed row: with changes in rows 2
    // and 5 it announces 2 to 5, unchanged ones included.
    if (prima >= 0) emit dataChanged(index(prima, 0), index(ultima, columnCount() - 1), {Qt::DisplayRole});
    return true;
}

void Tabella::togli(int riga) {
    if (riga < 0 || riga >= rowCount()) return;
    beginRemoveRows({}, riga, riga);
    righe_.erase(righe_.begin() + riga);
    endRemoveRows();
}

Elenco::Elenco(const QStringList& intestazioni, const std::vector<int>& larghezze, int altezza, QWidget* parent)
    : QTreeView(parent), tabella_(new Tabella(intestazioni, this)) {
    setModel(tabella_);
    setRootIsDecorated(false);
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    for (size_t i = 0; i < larghezze.size(); ++i) setColumnWidth(static_cast<int>(i), larghezze[i]);
    header()->setStretchLastSection(true);
    // Four pixels of padding on top of the text height estimate one row for the minimum height.
    int riga = fontMetrics().height() + 4;
    setMinimumHeight(header()->sizeHint().height() + riga * altezza + 2 * frameWidth());
}

QStringList riga_qt(const std::vector<std::string>& testi) {
    QStringList r;
    r.reserve(static_cast<qsizetype>(testi.size()));
    for (const auto& t : testi) r << QString::fromStdString(t);
    return r;
}

// Each step multiplies before mixing in the row's hash, so the order of the rows counts too. Zero
// is kept for "no fingerprint", hence a hash that comes out 0 becomes 1.
Righe con_impronta(std::vector<QStringList> righe) {
    size_t h = righe.size();
    for (const auto& r : righe) h = (h * 1099511628211ULL) ^ qHash(r);
    return {std::move(righe), h ? h : 1};
}

bool Elenco::occupato() const { return selectionModel()->hasSelection(); }

bool Elenco::ricarica(Righe righe, bool force) {
    if (!force && occupato()) return false;
    // Holds for a forced reload as well: equal fingerprints leave the view untouched.
    if (righe.impronta == impronta_) return true;
    // The overload called next sets `impronta_` to 0, so the new value is stored only after it
    // returns.
    size_t impronta = righe.impronta;
    ricarica(std::move(righe.righe), true);
    impronta_ = impronta;
    return true;
}

bool Elenco::ricarica(std::vector<QStringList> righe, bool force) {
    if (!force && occupato()) return false;
    // Rows that come without a fingerprint invalidate the stored one; otherwise a later reload
    // could match it and leave these rows on show.
    impronta_ = 0;
    if (tabella_->aggiorna(righe)) return true;
    // Remembered by text, because the model reset drops the selection and row numbers may shift.
    QSet<QString> scelti;
    for (const auto& i : selectionModel()->selectedRows()) scelti.insert(i.data().toString());
    auto* bar = verticalScrollBar();
    // Maximum plus page step is the length of the whole content. With maximum 300, page 100 and
    // value 100 the fraction is 0.25; if the new maximum is 700, the bar goes to 0.25 * 800 = 200.
    double contenuto = bar->maximum() + bar->pageStep();
    double frazione = contenuto > 0 ? bar->value() / contenuto : 0;
    tabella_->metti(std::move(righe));
    // The new rows must be laid out before the bar knows its new range.
    doItemsLayout();
    bar->setValue(static_cast<int>(frazione * (bar->maximum() + bar->pageStep()) + 0.5));
    QItemSelection sel;
    for (int r = 0; r < tabella_->rowCount(); ++r) {
        QModelIndex i = tabella_->index(r, 0);
        if (scelti.contains(i.data().toString())) sel.select(i, tabella_->index(r, tabella_->columnCount() - 1));
    }
    if (!sel.isEmpty()) selectionModel()->select(sel, QItemSelectionModel::ClearAndSelect);
    return true;
}

QString Elenco::scelto() const {
    int r = riga_scelta();
    return r < 0 ? QString() : tabella_->index(r, 0).data().toString();
}

// The selection model doesn't promise row order, so the lowest row number is searched for. The
// result is -1 when no row is selected.
int Elenco::riga_scelta() const {
    auto rows = selectionModel()->selectedRows();
    if (rows.isEmpty()) return -1;
    int first = rows.front().row();
    for (const auto& i : rows) first = std::min(first, i.row());
    return first;
}

}  // namespace azk::console

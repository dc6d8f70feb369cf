#pragma once

// Who climbs: an editable list of the names the history knows, with the last
// name chosen at this desk (remembered between starts). Only what the
// trainer types or picks is kept; an empty field is the run of `unnamed`.

#include <QComboBox>

namespace workout_window {

class ClimberField : public QComboBox {
    Q_OBJECT
public:
    explicit ClimberField(QWidget* parent = nullptr);

    // The names the history knows; what the field shows stays.
    void set_known(const QStringList& names);
    // The name a run is kept with: the field's text, or `unnamed`.
    QString climber() const;
    void set_climber(const QString& name);

signals:
    void climber_changed(const QString& climber);

private:
    void remember();
};

}  // namespace workout_window

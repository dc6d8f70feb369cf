#include "workout_window/climber_field.hpp"

#include "cli/command_line.hpp"
#include "workout_window/settings.hpp"

#include <QLineEdit>
#include <QValidator>

namespace workout_window {

namespace {

const QString last_key = QStringLiteral("climber/last");

// Typing or pasting what cannot be a name is refused as it is tried, and the
// field says why on its tooltip.
class ClimberNameValidator : public QValidator {
public:
    using QValidator::QValidator;

    State validate(QString& input, int&) const override
    {
        const std::optional<QString> fault = cli::climber_name_fault(input);
        if (auto* field = qobject_cast<QWidget*>(parent()))
            field->setToolTip(fault ? *fault + QStringLiteral(": not taken") : QString());
        return fault ? Invalid : Acceptable;
    }
};

}  // namespace

ClimberField::ClimberField(QWidget* parent) : QComboBox(parent)
{
    setObjectName(QStringLiteral("Climber"));
    setAccessibleName(QStringLiteral("Climber"));
    setEditable(true);
    setInsertPolicy(QComboBox::NoInsert);
    setMinimumContentsLength(12);
    lineEdit()->setPlaceholderText(QStringLiteral("unnamed"));
    lineEdit()->setValidator(new ClimberNameValidator(this));
    setEditText(workout_settings()->value(last_key).toString());
    connect(this, &QComboBox::currentTextChanged, this, [this] {
        remember();
        emit climber_changed(climber());
    });
}

void ClimberField::set_known(const QStringList& names)
{
    const QString shown = currentText();
    const QSignalBlocker quiet(this);
    clear();
    addItems(names);
    setEditText(shown);
}

QString ClimberField::climber() const
{
    const QString name = currentText().simplified();
    return name.isEmpty() ? QStringLiteral("unnamed") : name;
}

void ClimberField::set_climber(const QString& name)
{
    setEditText(name);
}

void ClimberField::remember()
{
    workout_settings()->setValue(last_key, currentText().simplified());
}

}  // namespace workout_window

// The floor for tovrane-workout's start-up: a plain main window holding its
// controls (the File menu, the port field and Connect, an empty area where
// the plan goes, the large values, the six buttons and the status line),
// with nothing wired, no serial port and no worker thread.

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

QLabel* value(const QString& text, int point_size)
{
    auto* label = new QLabel(text);
    QFont font = label->font();
    font.setPointSize(point_size);
    font.setBold(true);
    label->setFont(font);
    return label;
}

}  // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QMainWindow window;
    QMenu* file = window.menuBar()->addMenu(QStringLiteral("&File"));
    for (const char* item : {"&Open...", "&History...", "&Quit"})
        file->addAction(QString::fromLatin1(item));
    auto* central = new QWidget;
    auto* layout = new QVBoxLayout(central);
    auto* port = new QHBoxLayout;
    port->addWidget(new QLabel(QStringLiteral("Port:")));
    port->addWidget(new QLineEdit, 1);
    port->addWidget(new QPushButton(QStringLiteral("Connect")));
    layout->addLayout(port);
    auto* plan = new QWidget;
    plan->setMinimumSize(480, 260);
    layout->addWidget(plan, 1);
    auto* values = new QGridLayout;
    values->addWidget(value(QStringLiteral("no program"), 22), 0, 0, 1, 2);
    values->addWidget(value(QStringLiteral("-"), 28), 0, 2);
    values->addWidget(value(QStringLiteral("-"), 14), 1, 0, 1, 2);
    values->addWidget(value(QStringLiteral("-"), 18), 1, 2);
    values->addWidget(value(QStringLiteral("speed -"), 22), 2, 0);
    values->addWidget(value(QStringLiteral("length -"), 22), 2, 1);
    layout->addLayout(values);
    auto* buttons = new QHBoxLayout;
    for (const char* text : {"Start", "Pause", "Stop", "Next step", "Harder", "Easier"})
        buttons->addWidget(new QPushButton(QString::fromLatin1(text)));
    layout->addLayout(buttons);
    layout->addWidget(value(QStringLiteral("Open a program (Ctrl+O) and connect to the machine"), 12));
    auto* errors = new QListWidget;
    errors->hide();
    layout->addWidget(errors);
    window.setCentralWidget(central);
    window.setWindowTitle(QStringLiteral("Tovrane workout"));
    window.resize(1000, 760);
    window.show();
    return app.exec();
}

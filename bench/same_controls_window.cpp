// The floor for the panel's start-up: a plain window holding the panel's
// controls (labels, six-character entries, buttons and boxes, with their
// texts, on the same 8 x 15 grid), with nothing wired and no serial port.

#include <QApplication>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace {

// Fills one grid with inert widgets, shows the window and enters the event loop. The four helpers
// each make a widget and place it in a cell given as row and column. They can drop the pointer
// because the grid already belongs to the window when they are called, so the window takes
// ownership of what is added.
void label(QGridLayout& grid, const QString& text, int row, int column)
{
    grid.addWidget(new QLabel(text), row, column);
}

// The width is that of six zeros in the field's own font plus 12 pixels, so it follows the font
// and not the text put in.
void entry(QGridLayout& grid, const QString& text, int row, int column)
{
    auto* field = new QLineEdit(text);
    field->setFixedWidth(field->fontMetrics().horizontalAdvance(QStringLiteral("000000")) + 12);
    grid.addWidget(field, row, column);
}

void button(QGridLayout& grid, const QString& text, int row, int column)
{
    grid.addWidget(new QPushButton(text), row, column);
}

// A sunken frame around a label, with the border width in pixels. It takes one column unless span
// says more.
void box(QGridLayout& grid, const QString& text, int border, int row, int column, int span = 1)
{
    auto* frame = new QFrame;
    frame->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    frame->setLineWidth(border);
    (new QHBoxLayout(frame))->addWidget(new QLabel(text));
    grid.addWidget(frame, row, column, 1, span);
}

}  // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Tovrane Remote Access"));
    auto& grid = *new QGridLayout(&window);
    // The minimum sizes keep empty rows and columns open, such as row 5, which would otherwise
    // shrink to nothing.
    for (int row = 0; row < 15; ++row)
        grid.setRowMinimumHeight(row, 50);
    for (int column = 0; column < 8; ++column)
        grid.setColumnMinimumWidth(column, 50);
    label(grid, QStringLiteral("Enter serial port nr:"), 0, 0);
    entry(grid, QStringLiteral("COM8"), 0, 1);
    button(grid, QStringLiteral("Close"), 0, 7);
    label(grid, QStringLiteral("Connect to Tovrane"), 1, 0);
    button(grid, QStringLiteral("Connect"), 1, 1);
    label(grid, QStringLiteral("No connection"), 1, 2);
    label(grid, QStringLiteral("Set Function Mode"), 2, 0);
    button(grid, QStringLiteral("Local"), 2, 1);
    button(grid, QStringLiteral("Remote"), 2, 2);
    label(grid, QStringLiteral("Start or stop climbing:"), 3, 0);
    button(grid, QStringLiteral("Start"), 3, 1);
    button(grid, QStringLiteral("Stop"), 3, 2);
    button(grid, QStringLiteral("Monitor length"), 3, 4);
    box(grid, QStringLiteral("0.0"), 2, 3, 5);
    label(grid, QStringLiteral("m"), 3, 6);
    label(grid, QStringLiteral("Enter speed:"), 4, 0);
    entry(grid, QStringLiteral("5"), 4, 1);
    button(grid, QStringLiteral("Set speed"), 4, 2);
    button(grid, QStringLiteral("Monitor speed"), 4, 4);
    box(grid, QStringLiteral("0.0"), 2, 4, 5);
    label(grid, QStringLiteral("m/min"), 4, 6);
    // Ten angles in two blocks, odd ones from column 0 and even ones from column 4, two to a row
    // from row 6: k = 7 goes to row 9, column 0 with the text 40, and k = 10 to row 10, column 4
    // with 55.
    for (int k = 1; k <= 10; ++k) {
        const int row = 6 + (k - 1) / 2;
        const int column = k % 2 == 1 ? 0 : 4;
        label(grid, QStringLiteral("Enter Angle %1:").arg(k), row, column);
        entry(grid, QString::number(5 * k + 5), row, column + 1);
        button(grid, QStringLiteral("Set angle %1").arg(k), row, column + 2);
    }
    label(grid, QStringLiteral("Received msg:"), 13, 0);
    button(grid, QStringLiteral("Monitor all"), 13, 6);
    button(grid, QStringLiteral("Close"), 13, 7);
    // The message box spans all eight columns of the last row.
    box(grid, QStringLiteral(" "), 5, 14, 0, 8);
    window.show();
    return app.exec();
}

#include "cli/display_check.hpp"

#include "protocol/console.hpp"

#include <cstdlib>

namespace cli {

DisplayCheck::DisplayCheck(std::string program, std::string instead)
{
    program_ = std::move(program);
    instead_ = std::move(instead);
    previous_ = qInstallMessageHandler(hold);
}

DisplayCheck::~DisplayCheck()
{
    qInstallMessageHandler(previous_);
    for (const Held& message : held_) {
        const QMessageLogContext context(nullptr, 0, nullptr, message.category);
        previous_(message.type, context, message.text);
    }
    held_.clear();
}

void DisplayCheck::hold(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type == QtFatalMsg) {
        const QByteArray display = qgetenv("DISPLAY");
        const std::string where = display.isEmpty() ? "DISPLAY is not set" : "DISPLAY is " + display.toStdString();
        protocol::print_diagnostic(program_ + ": no display could be opened (" + where + "): " + instead_);
        std::_Exit(1);
    }
    held_.push_back({type, context.category, text});
}

}  // namespace cli

#pragma once

// What the fuzz targets of tovrane-plot share: the input as a file, where
// the readers take their input from, and a Qt application for painting.

#include <QGuiApplication>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

// The input written to a file of this process's own, after `first_line`.
inline QString as_file(const char* first_line, const std::uint8_t* data, std::size_t size)
{
    static const std::string path = "/tmp/tovrane-fuzz-" + std::to_string(getpid()) + ".csv";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        std::abort();
    std::fputs(first_line, file);
    if (size > 0)
        std::fwrite(data, 1, size, file);
    std::fclose(file);
    return QString::fromStdString(path);
}

// Fonts need a GUI application; the offscreen platform needs no display.
inline void start_painting(int* argc, char*** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QGuiApplication app(*argc, *argv);
}

#pragma once

// A FIT file as the official FIT SDK's decoder reads it, under node (see
// fit_decoder/decode.mjs; scripts/test.sh installs the decoder into the build
// tree). TOVRANE_FIT_DECODER names that folder.

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>

// The decoder's account of the file, or what went wrong: an empty text when
// it decoded. Node missing is a failure, not a skip.
inline QString decode_fit(const QString& path, QJsonObject& decoded)
{
    QProcess node;
    node.start(QStringLiteral("node"), {QStringLiteral(TOVRANE_FIT_DECODER "/decode.mjs"), path});
    if (!node.waitForStarted(10000))
        return "node cannot be started (" + node.errorString()
            + "): the FIT files are checked with the official decoder under node";
    if (!node.waitForFinished(30000) || node.exitStatus() != QProcess::NormalExit || node.exitCode() != 0)
        return "the decoder failed: " + QString::fromLocal8Bit(node.readAllStandardError())
            + "\n(scripts/test.sh installs it: install_fit_decoder in scripts/deps.sh)";
    QJsonParseError error;
    decoded = QJsonDocument::fromJson(node.readAllStandardOutput(), &error).object();
    return error.error == QJsonParseError::NoError ? QString() : "the decoder's output: " + error.errorString();
}

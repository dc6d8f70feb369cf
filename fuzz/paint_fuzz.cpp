// Any bytes as a record, and the first half as a journal, painted into a
// small picture at a view the first byte picks: the whole records, or zoomed
// out or in by up to 128 notches. Every paint must end (libFuzzer's -timeout
// catches one that does not).

#include "plot/chart.hpp"
#include "plot_fuzz_support.hpp"

#include <QImage>
#include <QPainter>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    start_painting(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    plot::Chart chart;
    chart.journal = plot::journal_events(std::string_view(reinterpret_cast<const char*>(data), size / 2));
    static const plot::Record empty(as_file("time,speed_m_min,length_m\n", nullptr, 0));
    chart.records.push_back(std::make_unique<plot::Record>(empty));
    chart.records.back()->take(std::string_view(reinterpret_cast<const char*>(data), size));
    plot::View view = plot::whole_view(chart);
    // The byte as a signed number of notches: one paint an input, as the painting costs most.
    const int notches = size > 0 ? static_cast<std::int8_t>(data[0]) : 0;
    for (int notch = 0; notch < std::abs(notches); ++notch)
        view = view.zoomed(notches > 0 ? 1.6 : 0.6, view.from_ms + view.span() / 2, plot::widest_span(chart));
    // One picture for every input: a new one each time would cost more than the painting.
    static QImage image(240, 160, QImage::Format_RGB32);
    QPainter painter(&image);
    plot::paint_chart(painter, image.rect(), chart, view);
    return 0;
}

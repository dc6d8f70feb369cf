// Any bytes as a record, and the first half as a journal, painted into a
// small picture at the whole view and zoomed all the way in and out: every
// paint must end (libFuzzer's -timeout catches one that does not).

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
    chart.journal = plot::read_journal(as_file("time,source,action,sent,received,result\n", data, size / 2));
    static const plot::Record empty(as_file("time,speed_m_min,length_m\n", nullptr, 0));
    chart.records.push_back(std::make_unique<plot::Record>(empty));
    chart.records.back()->take(std::string_view(reinterpret_cast<const char*>(data), size));
    QImage image(240, 160, QImage::Format_RGB32);
    QPainter painter(&image);
    plot::View view = plot::whole_view(chart);
    plot::paint_chart(painter, image.rect(), chart, view);
    for (int notch = 0; notch < 60; ++notch)
        view = view.zoomed(1.6, view.from_ms + view.span() / 2, plot::widest_span(chart));
    plot::paint_chart(painter, image.rect(), chart, view);
    for (int notch = 0; notch < 120; ++notch)
        view = view.zoomed(0.6, view.from_ms + view.span() / 2, plot::widest_span(chart));
    plot::paint_chart(painter, image.rect(), chart, view);
    return 0;
}

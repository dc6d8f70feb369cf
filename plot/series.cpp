#include "plot/series.hpp"

#include <algorithm>

namespace plot {

std::size_t Series::lower_bound(std::int64_t t) const
{
    return static_cast<std::size_t>(std::lower_bound(times_.begin(), times_.end(), t) - times_.begin());
}

Extent Series::extent(std::size_t from, std::size_t to) const
{
    Extent extent;
    std::size_t i = from;
    // The samples before the first whole chunk, the whole chunks, the rest.
    for (; i < to && i % chunk != 0; ++i)
        extent.add(values_[i]);
    for (; i + chunk <= to; i += chunk)
        extent.add(chunks_[i / chunk]);
    for (; i < to; ++i)
        extent.add(values_[i]);
    return extent;
}

std::size_t Series::first_valid() const
{
    for (std::size_t i = 0; i < values_.size(); ++i)
        if (!std::isnan(values_[i]))
            return i;
    return values_.size();
}

std::size_t Series::last_valid() const
{
    for (std::size_t i = values_.size(); i > 0; --i)
        if (!std::isnan(values_[i - 1]))
            return i - 1;
    return values_.size();
}

}  // namespace plot

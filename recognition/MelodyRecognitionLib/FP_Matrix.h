#pragma once

#include <boost/multi_array.hpp>

// Row-major float matrix: rows are frames, columns are FFT bins or bands.
using FP_Matrix = boost::multi_array<float, 2>;

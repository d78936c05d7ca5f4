/*
 * Defines the virtual destructor, which leaves data_ for the derived class to free.
 */
#include "Zlib_Compressor_Base.h"

Zlib_Compressor_Base::~Zlib_Compressor_Base() = default;

/*
 * Gives the abstract lock's virtual destructor its one out-of-line definition.
 */
#include "Mutex_Base.h"

Mutex_Base::~Mutex_Base() = default;

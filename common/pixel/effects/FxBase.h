// The pixel library's descriptor, kernel choice and colour matrices.
#pragma once
#include "PixelLib.h"

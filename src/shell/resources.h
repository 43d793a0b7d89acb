#pragma once

// Macros, because the resource compiler reads this file too. The fonts' ids are in base/ui.cpp.
#define PELMAR_ICON 101
#define PELMAR_PRODUCT_IMAGE 201

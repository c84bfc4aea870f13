#include "app/product_info.h"

ProductInfo::ProductInfo() = default;

ProductInfo::~ProductInfo() = default;

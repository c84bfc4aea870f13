#include "app/product_info.h"

ProductInfo::ProductInfo()
    : logger(new trell::Logger("Qar", "", "Download", "Qar", "ProductInfo")) {}

ProductInfo::~ProductInfo() { delete logger; }

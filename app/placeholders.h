// Placeholders in localised texts: a span "@#<name>...@#" stands for a value.
#pragma once

#include <string>

// Replaces the first "@#<name>...@#" span of `text` with `value`; `out` receives the result.
void replacePlaceholder(std::string& out, std::string& text, const std::string& value,
                        const std::string& name);

// What the installer asks of the console user's session: the user's home and the main
// screen's resolution.
#pragma once

#include <string>

bool getConsoleUserHomePath(std::string& path);
// Nothing here reports a device resolution: the answer is the customary 72 dots per inch.
bool getMainScreenResolution(int& x, int& y);

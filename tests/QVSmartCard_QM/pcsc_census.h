#pragma once
#include <string>

namespace zrsc_test {
// Readers pcscd knows and how many hold a card (only: that reader alone).
bool Census(int& readers, int& cards, const std::string& only = {});
int CardsPresent();
bool CardPresent(const std::string& reader);
}  // namespace zrsc_test

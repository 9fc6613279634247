// The fixed-size secret field: what it held is gone once it is wiped or
// destroyed, and it cannot be copied into a second, unwiped place.
#include <gtest/gtest.h>
#include <plat/secure.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>

namespace {

using Field = plat::SecretBuffer<32>;
static_assert(!std::is_copy_constructible_v<Field> && !std::is_copy_assignable_v<Field>);
static_assert(sizeof(Field) == 32, "nothing beside the bytes");

TEST(SecretBuffer, StartsEmptyAndIsZeroAfterWipeAndAfterItsEnd) {
  alignas(Field) unsigned char storage[sizeof(Field)];
  std::memset(storage, 0x5A, sizeof storage);
  auto* field = new (storage) Field;
  EXPECT_TRUE(field->empty());
  EXPECT_TRUE(std::all_of(storage, storage + sizeof storage, [](unsigned char b) { return b == 0; }));

  std::memset(field->data(), 'x', field->size());
  field->Terminate();
  EXPECT_EQ(std::strlen(field->data()), field->size() - 1);
  field->Wipe();
  EXPECT_TRUE(std::all_of(storage, storage + sizeof storage, [](unsigned char b) { return b == 0; }));

  std::strcpy(field->data(), "pin 1234");
  field->~Field();
  EXPECT_TRUE(std::all_of(storage, storage + sizeof storage, [](unsigned char b) { return b == 0; }));
}

}  // namespace

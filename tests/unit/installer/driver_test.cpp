#include "installer/driver.h"

#include <gtest/gtest.h>

#include <string>

namespace velk::installer {
namespace {

using platform::Edition;

TEST(ParseEdition, OnlyTheExactNames) {
  EXPECT_EQ(ParseEdition("client").value(), Edition::kClient);
  EXPECT_EQ(ParseEdition("server").value(), Edition::kServer);
  // Near misses that a careless comparison (letter case, blanks, a prefix,
  // the end of a C string) would let through.
  const std::string near_misses[] = {"Client", "SERVER", "server ", " client",
                                     "",       "serv",   "clients", std::string("client\0", 7)};
  for (const std::string& mode : near_misses) EXPECT_FALSE(ParseEdition(mode).ok()) << mode;
  EXPECT_EQ(ParseEdition("Client").error().text(),
            "invalid Mode \"Client\" baked at build time (expected client|server)");
}

}  // namespace
}  // namespace velk::installer

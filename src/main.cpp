#include "app.hpp"

int main() {
  App app(configFromEnvironment(), Origins{std::string(kBasecampAPIOrigin),
                                           std::string(kAuthorizationOrigin)});
  return 0;
}

#include "module/config.hpp"

namespace velk::module {

Config Conf;

}  // namespace velk::module

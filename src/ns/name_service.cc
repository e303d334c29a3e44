#include "ns/name_service.h"

namespace agent::ns {

void InitNameService() {}

}  // namespace agent::ns

// Process-wide cache of service names resolved through ZooKeeper.
#pragma once

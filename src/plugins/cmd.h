// Shell command runner with a time limit.
#pragma once

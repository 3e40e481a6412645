// Stands in for the header of ComBase.idl: the platform headers already
// declare the automation types it describes.
#pragma once
#include <windows.h>
#include <oaidl.h>

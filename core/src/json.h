// The one JSON layer of Tarnwick, by job: json/pull.h reads records straight from the text (after
// the strict check pass of json/check.cpp), json/fields.h describes a record once as a key table
// that drives both its reader and its writer, json/writer.h writes compact text, and json/value.h
// holds whole values as a tree. All of it works in buffers that are wiped when released.
#pragma once

#include "json/fields.h"
#include "json/pull.h"
#include "json/value.h"
#include "json/writer.h"

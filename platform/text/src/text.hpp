// The Unicode layer in one include: UTF-8, grapheme clusters, properties,
// normalisation, case mapping and display width. This library is the only
// code that calls ICU, so every node and the server give the same answers.
#pragma once

#include "grapheme.hpp"
#include "props.hpp"
#include "transform.hpp"
#include "utf8.hpp"
#include "width.hpp"

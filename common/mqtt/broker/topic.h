// MQTT topic names, topic filters and the matching between them (MQTT 3.1.1
// section 4.7). Shared by the broker and the client layer. Pure functions,
// thread-safe.
#pragma once

#include <string_view>

namespace vek::mqtt {

// True when `s` is well-formed UTF-8 as MQTT requires of every string: no
// overlong forms, no surrogates (U+D800..U+DFFF), nothing above U+10FFFF and
// no U+0000.
bool IsValidMqttUtf8(std::string_view s);

// A topic name a PUBLISH (or a will) may carry: non-empty, valid UTF-8, no
// "+" or "#".
bool IsValidTopicName(std::string_view topic);

// A topic filter a SUBSCRIBE may carry: non-empty, valid UTF-8, "+" only as a
// whole level, "#" only as the whole last level.
bool IsValidTopicFilter(std::string_view filter);

// True when the topic name `topic` matches the filter `filter`. "+" matches
// exactly one level (an empty one included), "#" the parent level and any
// number of levels below. A filter starting with a wildcard never matches a
// topic starting with "$". Both arguments are assumed valid.
bool TopicMatches(std::string_view filter, std::string_view topic);

}  // namespace vek::mqtt

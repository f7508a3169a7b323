#pragma once

// Host interface identifiers: one prefix, reused by every interface header.
#define X2_IDENTIFIER_PREFIX "com.bisque.TheSkyX."
#define X2_IDENTIFIER(ClassName) X2_IDENTIFIER_PREFIX #ClassName "/1.0"
#define X2_COMPONENT_IDENTIFIER(ClassName) X2_IDENTIFIER_PREFIX "Components." #ClassName "/1.0"

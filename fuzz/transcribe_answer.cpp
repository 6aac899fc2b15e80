// The service's transcription answer: the checks of service_answer.h.
#include "api.h"
#include "service_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::check_service_answer(fuzz::as_text(data, size), kalvora::parse_transcribe_response,
                             [](const kalvora::TranscribeResponse& r) {
                               nlohmann::json out = {{"success", r.success}, {"text", r.text}};
                               // The key is left out when no error is set, so the rewrite does not
                               // depend on how the parser reads a null; an empty error is still
                               // written.
                               if (r.error) out["error"] = *r.error;
                               return out;
                             });
  return 0;
}

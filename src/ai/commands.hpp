#pragma once
#include "ipc/command_table.hpp"

namespace ai {
// process_text_with_llm, remove_disfluencies, extract_action_items, expand_action_item,
// is_llama_server_ready, clean_transcript, extract_actions: all task commands.
void register_ai_commands(ipc::CommandTable& table);
}  // namespace ai

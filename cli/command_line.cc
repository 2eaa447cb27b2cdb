/*
 * Turns the process arguments into either a command to run or the text and exit code to end with.
 * parse_command_line builds a CLI11 app whose subcommands come from command_table() plus a
 * built-in `help`, parses the arguments, and maps every CLI11 exception to a ParseOutcome: help
 * and version go to standard output with 0, and usage errors go through usage_error to standard
 * error with 2. The helpers format help through the app's formatter with the program name. They
 * also word the messages for unknown options and stray arguments themselves instead of taking
 * CLI11's.
 */
#include "cli/command_line.h"

#include <sstream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

namespace tidedesk::cli {
namespace {

// Every usage error ends the process with 2 and its message on standard error; cli stays empty, so
// nothing runs.
ParseOutcome usage_error(std::string message) {
  ParseOutcome outcome;
  outcome.exit_code = 2;
  outcome.err = std::move(message);
  return outcome;
}

// An empty text becomes a lone newline; a text that already ends in one is returned as it is.
std::string with_line_end(std::string text) {
  if (text.empty() || text.back() != '\n')
    text.push_back('\n');
  return text;
}

// The top-level help. App::help() would describe the `help` command once that has been parsed.
std::string main_help(CLI::App& app) {
  return with_line_end(
      app.get_formatter()->make_help(&app, kProgramName, CLI::AppFormatMode::Normal));
}

// The help of one command, as `help <command>` and `<command> --help` print it.
std::string command_help(CLI::App& app, CLI::App* command) {
  return with_line_end(app.get_formatter()->make_help(
      command, fmt::format("{} {}", kProgramName, command->get_name()),
      CLI::AppFormatMode::Normal));
}

const char* const kUsageHint = "Run with --help for more information.\n";

// A lone "-" is not counted as an option, so it is reported as an unexpected argument.
bool looks_like_option(const std::string& word) { return word.size() > 1 && word[0] == '-'; }

// Words that no command or option takes, in the order given: an option is called an unknown
// option, anything else an unexpected argument.
ParseOutcome unexpected_words(const std::vector<std::string>& words) {
  // Needs at least one word, and only the first decides the wording: {"-x"} gives "unknown option
  // '-x'", while {"a", "b", "c"} gives "The following arguments were not expected: a b c".
  if (looks_like_option(words.front()))
    return usage_error(fmt::format("unknown option '{}'\n{}", words.front(), kUsageHint));
  return usage_error(fmt::format("The following argument{} not expected: {}\n{}",
                                 words.size() == 1 ? " was" : "s were", fmt::join(words, " "),
                                 kUsageHint));
}

}  // namespace

ParseOutcome parse_command_line(const std::vector<std::string>& args) {
  CLI::App app{"Tidewell Trader CLI", kProgramName};
  app.set_version_flag("-V,--version", fmt::format("{} {}", kProgramName, kVersionText));
  std::string config;
  auto* config_option =
      app.add_option("-c,--config", config, "Path to config file")->option_text("CONFIG");
  std::vector<CLI::App*> subcommands;
  const std::span<const CommandDef> commands = command_table();
  for (const CommandDef& def : commands)
    subcommands.push_back(app.add_subcommand(def.name, def.help));
  auto* help =
      app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  std::string help_topic;
  help->add_option("command", help_topic, "The subcommand whose help to print");
  app.require_subcommand(1);

  // With no words after argv[0], the main help goes to standard error with 2, as a usage error
  // rather than a help request.
  if (args.size() <= 1)
    return usage_error(main_help(app));

  // CLI11's vector overload of parse reads the arguments back to front, so argv[0] is dropped and
  // the rest reversed: {"x", "-c", "f", "status"} becomes {"status", "f", "-c"}.
  std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // `<command> --help` asks for that command's help.
    for (CLI::App* sub : app.get_subcommands()) {
      // The first selected command gets its own help; with none selected, the help flag belonged
      // to the program itself.
      if (sub->parsed())
        return {std::nullopt, 0, command_help(app, sub), ""};
    }
    return {std::nullopt, 0, main_help(app), ""};
  } catch (const CLI::CallForVersion&) {
    return {std::nullopt, 0, with_line_end(app.version()), ""};
  } catch (const CLI::RequiredError& e) {
    // A word that names no command is left over when the required command is missing.
    const auto rest = app.remaining();
    if (!rest.empty()) {
      if (looks_like_option(rest.front()))
        return unexpected_words(rest);
      return usage_error(
          fmt::format("the subcommand '{}' wasn't recognized\n{}", rest.front(), kUsageHint));
    }
    // Nothing is left over and no command was selected, so the command itself is what is missing.
    if (app.get_subcommands().empty()) {
      return usage_error(
          fmt::format("a subcommand is required but one was not provided\n{}", kUsageHint));
    }
    // Any other missing requirement keeps CLI11's own wording, with the error stream's text placed
    // before the output stream's.
    std::ostringstream out;
    std::ostringstream err;
    app.exit(e, out, err);
    return usage_error(err.str() + out.str());
  } catch (const CLI::ExtrasError&) {
    // CLI11 would list them in reverse.
    return unexpected_words(app.remaining(true));
  } catch (const CLI::ParseError& e) {
    // Every other parse failure is worded by CLI11's exit(), and its error text again comes before
    // its output.
    std::ostringstream out;
    std::ostringstream err;
    app.exit(e, out, err);
    return usage_error(err.str() + out.str());
  }

  // `help` resolves its topic only against the shown names: an empty topic gives the main help,
  // "help" gives its own help, and any other word that names no command is a usage error.
  if (help->parsed()) {
    if (help_topic.empty())
      return {std::nullopt, 0, main_help(app), ""};
    if (help_topic == "help")
      return {std::nullopt, 0, command_help(app, help), ""};
    for (auto* sub : subcommands) {
      if (sub->get_name() == help_topic)
        return {std::nullopt, 0, command_help(app, sub), ""};
    }
    return usage_error(
        fmt::format("the subcommand '{}' wasn't recognized\n{}", help_topic, kUsageHint));
  }

  // subcommands was filled in table order, so the index of a parsed command also picks its entry
  // in commands.
  for (std::size_t i = 0; i < subcommands.size(); ++i) {
    if (subcommands[i]->parsed()) {
      Cli cli;
      // config stays empty unless the option was given, so "--config=" yields an empty string
      // rather than no value.
      if (config_option->count() > 0)
        cli.config = config;
      cli.command = commands[i].command;
      return {cli, 0, "", ""};
    }
  }
  // Fallback for a parse that succeeded without any table command being parsed.
  return usage_error(
      fmt::format("a subcommand is required but one was not provided\n{}", kUsageHint));
}

}  // namespace tidedesk::cli

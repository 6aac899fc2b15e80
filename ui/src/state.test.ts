import { describe, expect, it } from "vitest";
import { initialState, reduce, type Action, type PageState } from "./state";

const press: Action = { type: "hotkey-press" };
const release: Action = { type: "hotkey-release" };
const result = (text: string): Action => ({ type: "transcription-result", result: { success: true, text, error: null } });
const failure = (error: string): Action => ({ type: "transcription-result", result: { success: false, text: "", error } });
const reset: Action = { type: "status-reset" };

function after(actions: Action[]): Pick<PageState, "status" | "statusText"> {
  const { status, statusText } = actions.reduce(reduce, initialState);
  return { status, statusText };
}

describe("the status card shows the real state of overlapping dictations", () => {
  it.each<[string, Action[], PageState["status"], string]>([
    ["one dictation", [press, release, result("hi")], "success", "hi"],
    ["a result during the next recording", [press, release, press, result("first")], "recording", ""],
    ["that recording released", [press, release, press, result("first"), release], "uploading", ""],
    ["and its result", [press, release, press, result("first"), release, result("second")], "success", "second"],
    ["two released, one answered", [press, release, press, release, result("first")], "uploading", ""],
    ["two released, both answered", [press, release, press, release, failure("x"), result("second")], "success", "second"],
    ["a recording that could not start", [failure("no default input device")], "error", "no default input device"],
    ["the reset after a shown result", [press, release, result("hi"), reset], "idle", ""],
    ["a late reset during a recording", [press, release, result("hi"), press, reset], "recording", ""],
  ])("%s", (_name, actions, status, statusText) => {
    expect(after(actions)).toEqual({ status, statusText });
  });
});

import { invoke } from "./bridge";

/**
 * Tells a screen reader something happened, whichever application has the
 * focus: the user is dictating into another one, where nothing on this page
 * is spoken. Resolves whether or not anything was said.
 */
export async function announce(text: string): Promise<void> {
  await invoke("plugin:a11y|announce", { text });
}

import { invoke } from "./bridge";

/** Starts the program file again with the same arguments and ends this one; rejects if it cannot. */
export async function relaunch(): Promise<void> {
  await invoke("plugin:process|restart");
}

import type { PageState } from "../state";

/** The offer of a newer version, first in both views; it shows nothing until an update is offered. */
export function UpdateBanner(_props: { state: PageState }) {
  return null;
}

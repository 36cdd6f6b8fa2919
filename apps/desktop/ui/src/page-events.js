// The page's event subscriptions, held for as long as a view wants them.
import { useEffect } from 'preact/hooks';

/**
 * Subscribes with `listen()`, which makes the `api.on…` calls and returns their promises of end
 * functions, again whenever `deps` change. An end that arrives after the view let go is called
 * at once; a subscription that fails leaves nothing to end.
 */
export function usePageEvents(listen, deps) {
  useEffect(() => {
    let gone = false;
    const ends = [];
    for (const subscribed of listen()) {
      subscribed.then(
        (end) => (gone ? end() : ends.push(end)),
        () => {},
      );
    }
    return () => {
      gone = true;
      ends.forEach((end) => end());
    };
  }, deps);
}

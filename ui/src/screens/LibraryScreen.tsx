import { PlaceholderScreen } from './PlaceholderScreen';

export function LibraryScreen() {
  return <PlaceholderScreen screen="library" navKey="library" />;
}

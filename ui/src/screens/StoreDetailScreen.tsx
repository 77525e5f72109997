import { PlaceholderScreen } from './PlaceholderScreen';

export function StoreDetailScreen() {
  return <PlaceholderScreen screen="store-detail" navKey="store" />;
}

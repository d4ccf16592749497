// The operator page's texts are its own (it is not translated).
export { AdminScreen } from '../../screens/admin/AdminScreen';
